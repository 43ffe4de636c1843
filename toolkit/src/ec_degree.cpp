/*
 * Gives the field size of an EC key by building its group, first from the curve's name and, where
 * that yields none, from the key's exported parameters.
 */
#include "ec_degree.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/params.h>

int EcGroupDegree(const EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return 0;
    EC_GROUP* group = nullptr;
    char name[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                       nullptr) == 1) {
        int nid = OBJ_txt2nid(name);
        if (nid != NID_undef) group = EC_GROUP_new_by_curve_name(nid);
    }
    // Reached for a curve without a name known to OpenSSL: the explicit parameters are then
    // exported and the group rebuilt from them.
    if (group == nullptr) {
        OSSL_PARAM* params = nullptr;
        if (EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &params) == 1) {
            group = EC_GROUP_new_from_params(params, nullptr, nullptr);
        }
        OSSL_PARAM_free(params);
    }
    int degree = group != nullptr ? EC_GROUP_get_degree(group) : 0;
    EC_GROUP_free(group);
    return degree;
}
