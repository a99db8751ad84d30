#include "communication/transport.h"
// Anchors the interface in the communication library.
