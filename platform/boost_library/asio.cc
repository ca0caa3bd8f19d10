// Asio's non-template bodies, once for the whole program.
#include <boost/asio/impl/src.hpp>
