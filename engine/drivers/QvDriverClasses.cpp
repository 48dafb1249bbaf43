// The driver contract is abstract; its classes' descriptors live in the header.
#include "drivers/QvDriverClasses.h"
