// Asio and Beast compiled once for the whole project (their separate
// compilation mode, switched on in CMakeLists.txt) instead of in every file
// that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
