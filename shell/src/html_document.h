// The user interface document, as lower-case hexadecimal text generated at build time.
#pragma once

extern const char html[];
