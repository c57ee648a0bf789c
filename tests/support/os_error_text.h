#pragma once

#include <QString>
#include <system_error>

namespace support {

// The platform's own description of an error number, in the language of the
// locale the test runs under, as the socket layer words it after its prefix.
inline QString os_error_text(int code)
{
    return QString::fromStdString(std::system_category().message(code));
}

}  // namespace support
