/*
 * Turns the build setting for the donation page into one linked constant.
 */
#include "suite/about.h"

#ifndef TESSAVANE_DONATION_URL
#define TESSAVANE_DONATION_URL ""
#endif

namespace tess {

const char* const DONATION_URL = TESSAVANE_DONATION_URL;

}  // namespace tess
