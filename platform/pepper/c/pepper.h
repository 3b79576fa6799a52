/* Everything of the plug-in interface's C side in one include. */
#ifndef TOLMER_PEPPER_C_PEPPER_H_
#define TOLMER_PEPPER_C_PEPPER_H_

#include "c/pp_completion_callback.h"
#include "c/pp_errors.h"
#include "c/pp_types.h"
#include "c/pp_var.h"
#include "c/ppb.h"
#include "c/ppb_console.h"
#include "c/ppb_core.h"
#include "c/ppb_graphics_3d.h"
#include "c/ppb_input_event.h"
#include "c/ppb_instance.h"
#include "c/ppb_messaging.h"
#include "c/ppb_net_address.h"
#include "c/ppb_opengles2.h"
#include "c/ppb_tcp_socket.h"
#include "c/ppb_var.h"
#include "c/ppb_var_array_buffer.h"
#include "c/ppb_var_dictionary.h"
#include "c/ppb_video_decoder.h"
#include "c/ppp.h"
#include "c/ppp_graphics_3d.h"
#include "c/ppp_input_event.h"
#include "c/ppp_instance.h"
#include "c/ppp_messaging.h"

#endif /* TOLMER_PEPPER_C_PEPPER_H_ */
