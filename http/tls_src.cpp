// Asio's SSL support compiled once, like the rest of Asio (cmake/asio_beast.cpp).
#include <boost/asio/ssl/impl/src.hpp>
