# The quality report through kamailio: the kamailio starter of the
# kamailio_auth tests (with that folder's configuration and users).
include(${CMAKE_CURRENT_LIST_DIR}/../kamailio_auth/kamailio_peer.cmake)
