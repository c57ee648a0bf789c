#include "ui/qml_shell/context_properties.h"

#include <QQmlContext>

namespace ui::qml_shell {

// A variant holding an object pointer is published as that object, and
// dropped when the object is destroyed, as by the object overload.
void set_context_properties(QQmlContext* context, const ContextProperties& props)
{
    for (const ContextProperty& prop : props)
        context->setContextProperty(prop.name, prop.value);
}

}  // namespace ui::qml_shell
