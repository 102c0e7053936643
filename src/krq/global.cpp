// Placeholder definition of the control block until run control lands.
#include "krq/krq.h"

struct KRQ_Global KRQ_Global;
