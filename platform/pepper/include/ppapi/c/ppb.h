/* The host's interface getter: returns the table registered under an exact name such as
 * "PPB_Core;1.0", or NULL when the host does not offer it. Tables stay valid for the life of the
 * module. */
#ifndef TOLMER_PEPPER_C_PPB_H_
#define TOLMER_PEPPER_C_PPB_H_

typedef const void* (*PPB_GetInterface)(const char* interface_name);

#endif /* TOLMER_PEPPER_C_PPB_H_ */
