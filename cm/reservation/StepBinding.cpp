#include "reservation/StepBinding.h"

void enqueue_step_reservation(cmStep* /*step*/) {}

void dequeue_step_reservation(cmStep* /*step*/) {}
