#include "BridgeApplication.h"

START_JUCE_APPLICATION (BridgeApplication)
