// The log of the torus bridge: the bridge writes its messages to a stream
// on a pipe, and a thread of the central manager copies every line that
// arrives on the pipe's read end into the daemon log
// (cm::vxBridgeLogThread, cm::startVxBridgeLog).
#pragma once

class cm;

// Makes the pipe and the bridge's stream when there are none and starts the
// bridge log thread, once per process: does nothing while the bridge log
// marker is set.  Called by the parameter initialisation when the torus
// machine is supported and D_FULLDEBUG is enabled.  Answers 1 when the
// thread runs (now or from before), 0 when it could not be started.
int start_bridge_log(cm& c);
