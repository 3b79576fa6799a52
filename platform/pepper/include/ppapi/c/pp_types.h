/* Basic types shared by every table of the plug-in interface. Plain C so that any host, in any
 * language that speaks the C ABI, can implement the tables. */
#ifndef TOLMER_PEPPER_C_PP_TYPES_H_
#define TOLMER_PEPPER_C_PP_TYPES_H_

#include <stdint.h>

#ifdef __cplusplus
#define PP_EXTERN_C extern "C"
#else
#define PP_EXTERN_C
#endif

/* Marks the three exports of a plug-in; everything else in a plug-in stays hidden. */
#define PP_EXPORT PP_EXTERN_C __attribute__((visibility("default")))

/* Ids handed out by the host. 0 is never a valid id. */
typedef int32_t PP_Module;
typedef int32_t PP_Instance;
typedef int32_t PP_Resource;
/* Seconds on a monotonic clock. */
typedef double PP_TimeTicks;

typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

struct PP_Point {
  int32_t x;
  int32_t y;
};

struct PP_Size {
  int32_t width;
  int32_t height;
};

struct PP_Rect {
  struct PP_Point point;
  struct PP_Size size;
};

/* Console levels of PPB_Console.Log. */
typedef enum {
  PP_LOGLEVEL_TIP = 0,
  PP_LOGLEVEL_LOG = 1,
  PP_LOGLEVEL_WARNING = 2,
  PP_LOGLEVEL_ERROR = 3
} PP_LogLevel;

#endif /* TOLMER_PEPPER_C_PP_TYPES_H_ */
