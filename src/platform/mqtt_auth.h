// Credential port: the three calls of the maker's node-credential library,
// from which the broker user name and secret are derived. A C library, so the
// strings it hands out are malloc'd and the caller frees them with free().
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Stores in *out a new random text of len letters and digits. 0 on success,
// negative on failure (*out untouched).
int orvane_gen_random(char **out, int len);

// The option field ("key", "macaddr") of the wireless interface ifname, as a
// new string; NULL when the interface or the field does not exist.
char *orvane_get_ifz_field(const char *ifname, const char *field);

// Stores in *out the digest of material as a new non-empty text. 0 on
// success, non-zero on failure (*out untouched).
int orvane_gen_sha(const char *material, char **out);

#ifdef __cplusplus
}
#endif
