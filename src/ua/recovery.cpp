#include "ua/recovery.hpp"

#include <array>

namespace tavrin::ua {

namespace {

using R = RecoveryRung;
constexpr std::array kLinkChanged{R::Distrust, R::Reregister, R::Reregister, R::GiveUp};
constexpr std::array kResumed{R::Distrust, R::Reregister, R::WantTransport, R::Reregister, R::GiveUp};
constexpr std::array kMoved{R::Distrust, R::WantTransport, R::Reregister, R::WantAddress, R::Reregister, R::GiveUp};
constexpr std::array kResolutionLost{R::Distrust,    R::WantAddress, R::Reregister,
                                     R::WantAddress, R::Reregister,  R::GiveUp};
constexpr std::array kInterfaceLost{R::Distrust};

}  // namespace

std::span<const RecoveryRung> recovery_ladder(NetworkEvent event) {
  switch (event) {
    case NetworkEvent::Unchanged: return {};
    case NetworkEvent::LinkChanged: return kLinkChanged;
    case NetworkEvent::Resumed: return kResumed;
    case NetworkEvent::Moved: return kMoved;
    case NetworkEvent::ResolutionLost: return kResolutionLost;
    case NetworkEvent::InterfaceLost: return kInterfaceLost;
  }
  return {};
}

LifecycleState recovery_state(NetworkEvent event) {
  switch (event) {
    case NetworkEvent::Unchanged: return LifecycleState::Running;
    case NetworkEvent::LinkChanged:
    case NetworkEvent::Resumed:
    case NetworkEvent::Moved: return LifecycleState::Recovering;
    case NetworkEvent::ResolutionLost: return LifecycleState::ResolutionLost;
    case NetworkEvent::InterfaceLost: return LifecycleState::InterfaceLost;
  }
  return LifecycleState::Running;
}

NetworkEvent classify_network_change(const NetworkChange& from, const NetworkChange& to) {
  if (to.link == 0) return NetworkEvent::InterfaceLost;
  if (from.address != to.address || from.interface != to.interface) return NetworkEvent::Moved;
  if (to.usable == 1) {
    return to.link == from.link && from.usable == 1 ? NetworkEvent::Unchanged : NetworkEvent::LinkChanged;
  }
  return NetworkEvent::ResolutionLost;
}

}  // namespace tavrin::ua
