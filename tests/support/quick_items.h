#pragma once

#include <QQuickItem>
#include <QString>

namespace support {

// The item of that objectName under root, through the visual tree, which
// also holds what views create (delegates are not QObject children of their
// view).
inline QQuickItem* find_item(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find_item(child, name))
            return found;
    return nullptr;
}

}  // namespace support
