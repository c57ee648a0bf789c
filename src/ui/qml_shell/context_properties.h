#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <vector>

class QQmlContext;

namespace ui::qml_shell {

// One context property: an object or a plain value.
struct ContextProperty {
    ContextProperty(QString name, QObject* object) : name(std::move(name)), value(QVariant::fromValue(object)) {}
    ContextProperty(QString name, QVariant value) : name(std::move(name)), value(std::move(value)) {}

    QString name;
    QVariant value;
};

// Set in list order, so a later entry of one name replaces an earlier one.
using ContextProperties = std::vector<ContextProperty>;

void set_context_properties(QQmlContext* context, const ContextProperties& props);

}  // namespace ui::qml_shell
