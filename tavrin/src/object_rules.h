// What a token object must and may hold: template checks, defaults, protected parts.
#pragma once

#include <map>

#include "tavrin/tavrin_ext.h"
#include "token.h"

namespace tavrin {

using Attributes = std::map<unsigned long, Bytes>;

// Attribute values as a template holds them.
Bytes Ulong(CK_ULONG v);
Bytes Bool(bool v);
bool GetUlong(const Attributes& a, CK_ATTRIBUTE_TYPE t, CK_ULONG& v);
bool GetBool(const Attributes& a, CK_ATTRIBUTE_TYPE t);

// Copies a caller's template, refusing values of the wrong size and repeated types.
CK_RV ParseTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, Attributes& out);
// Checks the required attributes of the object's class and adds the defaults.
CK_RV CompleteObject(Attributes& a);
// Key material that a sensitive or unextractable key never hands out.
bool IsSecretAttribute(const Attributes& a, CK_ATTRIBUTE_TYPE t);
// Attributes of this object that are fixed once it exists: those of every object, a key's
// material and a certificate's value, and the privacy of a private or secret key.
bool IsFixedAttribute(const Attributes& object, CK_ATTRIBUTE_TYPE t);

}  // namespace tavrin
