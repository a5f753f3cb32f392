// SPDX-License-Identifier: MIT
// State of the socket wrappers that the tests observe.
#ifndef KVXRT_PLATFORM_NET_STATE_H
#define KVXRT_PLATFORM_NET_STATE_H

namespace kvxrt::net {

// Whether this process has initialised the network layer (vNetInit has run).
bool initialised();

// Returns the process to the state before the first initialisation.
void forgetInitialisation();

} // namespace kvxrt::net

#endif // KVXRT_PLATFORM_NET_STATE_H
