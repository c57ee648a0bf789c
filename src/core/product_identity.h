/*
 * Display names as inline constants, so that the files including them share one definition of
 * each.
 */
#pragma once

#include <QString>

namespace core {

inline const QString APP_PUBLIC_NAME = QStringLiteral("Skelvardyn");
inline const QString CLIENT_PUBLIC_NAME = QStringLiteral("Skelvardyn Client");
inline const QString DEFAULT_REMOTE_INSTANCE_NAME = QStringLiteral("Skelvardyn Server");

}  // namespace core
