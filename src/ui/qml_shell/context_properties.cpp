#include "ui/qml_shell/context_properties.h"

#include <QQmlContext>

namespace ui::qml_shell {

void set_context_property(QQmlContext* context, const QString& name, const QVariant& value)
{
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject))
        context->setContextProperty(name, value.value<QObject*>());
    else
        context->setContextProperty(name, value);
}

void set_context_properties(QQmlContext* context, const ContextProperties& props)
{
    for (const ContextProperty& prop : props)
        set_context_property(context, prop.name, prop.value);
}

}  // namespace ui::qml_shell
