// Screens rendered from plug-in screen definitions: building, placing and destroying.
#include "guiscreen.h"
