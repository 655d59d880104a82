/*
 * Defines the two ids that common/interfaces.h declares extern, so their values come from the
 * product's macros in one place.
 */
#include "common/interfaces.h"
#include "qel_product.h"

extern "C" const CLSID CLSID_SampleRadioManager = QEL_CLASS_ID_INIT;
extern "C" const GUID GUID_DEVINTERFACE_QEL_PROXIMITY = QEL_DEVICE_INTERFACE_INIT;
