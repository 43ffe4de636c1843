// The numbers the card layer and the page agree on: who is logged in, the PIN types, and the
// token flags and answer codes the screens look at. A leaf: every module may use them at once.

// Who is logged in on a slot.
export const LOGGED_OUT = 0;
export const USER_LOGGED_IN = 1;
export const ADMIN_LOGGED_IN = 2;

// The PIN a form or a login is about.
export const PIN_TYPE_ADMIN = 0;
export const PIN_TYPE_USER = 1;
export const PIN_TYPE_SIGN = 2;

// A token flag and the answer codes that the screens tell apart.
export const P11_USER_PIN_INITIALIZED = 0x00000008;
export const P11_DATA_INVALID = 0x00000020;
export const P11_DATA_LEN_RANGE = 0x00000021;
export const P11_FUNCTION_CANCELED = 0x00000050;
// A key of a kind the asked-for form does not take (OpenSSH, a public key the token does not give).
export const P11_KEY_TYPE_INCONSISTENT = 0x00000063;
export const P11_IMPORT_PASSWORD = 0x8000000f;
export const P11_KEY_TYPE_UNSUPPORTED = 0x80000010;
export const P11_IMPORT_TOO_MUCH_WORK = 0x80000011;
