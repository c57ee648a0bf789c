/*
 * Checks the attenuation that rectangular masks give at a point, the values a fresh mask starts
 * with, and the trip to JSON and back. Each slot with a _data partner runs once per row of the
 * table its partner fills. Attenuation falls from 1 inside a mask's inner edge to 0 at its border,
 * and a list of masks yields the largest value found. In the JSON direction to_dict writes the
 * fields as they stand, while from_dict supplies defaults, converts loosely typed numbers and
 * limits the feather to 0..1.
 */
#include <QtTest>
#include <QRegularExpression>
#include <cmath>
#include <limits>

#include "core/intensity_masks.h"
#include "core/json_codec.h"
#include "core/value_rules.h"

using core::intensity_masks::IntensityMask;
using core::Value;
using core::intensity_masks::_single_mask_attenuation;

// QTest::addColumn and QFETCH carry their values in a QVariant, which needs the type to be known
// to Qt's meta-type system.
Q_DECLARE_METATYPE(IntensityMask)

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Only for literals written in this test. Bad text ends the whole program through qFatal instead
// of failing one row, so the dereference below is reached with a value present.
Value json(const char* text)
{
    auto v = core::json::parse(text);
    if (!v)
        qFatal("bad JSON in test: %s", text);
    return *v;
}

// A generated id is eight lowercase hex digits, so this tells it apart from ids given by hand such
// as "m" or "42".
bool is_new_id(const QString& id)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{8}$"));
    return form.match(id).hasMatch();
}

// Centre (0.5, 0.5), half extents 0.25, inner edge at half of them.
IntensityMask reference(double feather = 0.5)
{
    return {.id = "m", .cx = 0.5, .cy = 0.5, .width = 0.5, .height = 0.5, .rotation = 0.0, .feather = feather};
}

}  // namespace

class TstIntensityMasks : public QObject {
    Q_OBJECT

private slots:
    // The expected values follow from d, the larger of the two offsets after each is divided by
    // its half extent: 1 up to d = 1 - feather, then (1 - d) / feather. At nx = 0.6875 the offset
    // is 0.1875, so d = 0.1875 / 0.25 = 0.75, and feather 0.5 gives 0.25 / 0.5 = 0.5.
    void attenuation_data()
    {
        QTest::addColumn<IntensityMask>("mask");
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::addColumn<double>("expected");
        QTest::newRow("centre") << reference() << 0.5 << 0.5 << 1.0;
        QTest::newRow("inner edge") << reference() << 0.625 << 0.5 << 1.0;
        QTest::newRow("halfway through the feather") << reference() << 0.6875 << 0.5 << 0.5;
        // Both ratios are 0.75 here. A Euclidean distance would be about 1.06 and give 0, so this
        // row pins the rectangular falloff.
        QTest::newRow("corner direction takes the larger ratio") << reference() << 0.6875 << 0.6875 << 0.5;
        QTest::newRow("border") << reference() << 0.75 << 0.5 << 0.0;
        QTest::newRow("outside") << reference() << 0.8 << 0.5 << 0.0;
        // Without a feather the border itself still belongs to the mask, whereas the feathered
        // border above is already 0.
        QTest::newRow("hard edge: border") << reference(0.0) << 0.75 << 0.5 << 1.0;
        QTest::newRow("hard edge: corner") << reference(0.0) << 0.75 << 0.75 << 1.0;
        QTest::newRow("hard edge: outside") << reference(0.0) << 0.76 << 0.5 << 0.0;
        QTest::newRow("full feather: centre") << reference(1.0) << 0.5 << 0.5 << 1.0;
        QTest::newRow("full feather: halfway") << reference(1.0) << 0.625 << 0.5 << 0.5;
        // Unlimited, a feather of 1.5 would give 0.5 / 1.5, about 0.33, at this point. The limit
        // is applied during the calculation, because the field itself keeps 1.5.
        QTest::newRow("feather 1.5 acts as 1") << reference(1.5) << 0.625 << 0.5 << 0.5;
        QTest::newRow("feather -1 acts as 0") << reference(-1.0) << 0.74 << 0.5 << 1.0;
        QTest::newRow("feather not a number acts as 1") << reference(NaN) << 0.625 << 0.5 << 0.5;

        // Half extents are 0.25 and 0.125, and the point lies 0.2 from the centre along y: outside
        // the height, but inside the width once the mask is turned by 90 degrees.
        const IntensityMask wide{.width = 0.5, .height = 0.25, .feather = 0.0};
        IntensityMask wide_turned = wide;
        wide_turned.rotation = 90.0;
        QTest::newRow("width along x") << wide << 0.5 << 0.7 << 0.0;
        QTest::newRow("turned 90: width along y") << wide_turned << 0.5 << 0.7 << 1.0;
        // The points lie about 0.141 from the centre, within the half width of 0.2 but beyond the
        // half height of 0.05. A positive angle turns the width towards growing x and y together,
        // so swapping the sign convention breaks all four rows.
        const IntensityMask bar{.width = 0.4, .height = 0.1, .rotation = 45.0, .feather = 0.0};
        IntensityMask bar_back = bar;
        bar_back.rotation = -45.0;
        QTest::newRow("45: along the diagonal") << bar << 0.6 << 0.6 << 1.0;
        QTest::newRow("45: across it") << bar << 0.6 << 0.4 << 0.0;
        QTest::newRow("-45: along the diagonal") << bar_back << 0.6 << 0.4 << 1.0;
        QTest::newRow("-45: across it") << bar_back << 0.6 << 0.6 << 0.0;

        // The point is the centre itself, where an unguarded division would be 0 / 0. A mask with
        // no usable area gives 0 even there, and so does a size or a point that is not a number.
        QTest::newRow("zero width") << IntensityMask{.width = 0.0, .feather = 0.0} << 0.5 << 0.5 << 0.0;
        QTest::newRow("negative height") << IntensityMask{.height = -0.1, .feather = 0.0} << 0.5 << 0.5 << 0.0;
        QTest::newRow("size not a number") << IntensityMask{.width = NaN} << 0.5 << 0.5 << 0.0;
        QTest::newRow("point not a number") << reference() << NaN << 0.5 << 0.0;
    }
    void attenuation()
    {
        QFETCH(IntensityMask, mask);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(double, expected);
        // QCOMPARE on doubles allows a small relative error, which leaves no room around an
        // expected 0.0: those rows need an exact zero.
        QCOMPARE(_single_mask_attenuation(mask, nx, ny), expected);
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({mask}, nx, ny), expected);
    }

    void strongestMaskWins()
    {
        // Full feather: the attenuation is 1 - d.
        const IntensityMask weak{.cx = 0.5, .width = 1.0, .height = 1.0, .feather = 1.0};  // d = 0.6 at (0.8, 0.5)
        const IntensityMask strong{.cx = 0.65, .width = 1.0, .height = 1.0, .feather = 1.0};  // d = 0.3
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({}, 0.5, 0.5), 0.0);
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({weak}, 0.8, 0.5), 0.4);
        // The larger value is taken, 0.7 out of 0.4 and 0.7, not the sum of 1.1 or a product. The
        // next line swaps the order to show that position in the list has no influence.
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({weak, strong}, 0.8, 0.5), 0.7);
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({strong, weak}, 0.8, 0.5), 0.7);
        QCOMPARE(core::intensity_masks::compute_mask_attenuation({weak, reference(0.0), strong}, 0.5, 0.5), 1.0);
    }

    void newMasks()
    {
        // Default construction must draw a fresh id for every mask; one shared default would give
        // a and b the same.
        const IntensityMask a;
        const IntensityMask b;
        QVERIFY(is_new_id(a.id));
        QVERIFY(a.id != b.id);
        QCOMPARE(a.name, QString());
        QCOMPARE(a.cx, 0.5);
        QCOMPARE(a.cy, 0.5);
        QCOMPARE(a.width, 0.15);
        QCOMPARE(a.height, 0.1);
        QCOMPARE(a.rotation, 0.0);
        QCOMPARE(a.feather, 0.3);
        // Stored as given, unclamped.
        const IntensityMask odd{.cx = -2.0, .width = -1.0, .feather = 7.0};
        QCOMPARE(odd.feather, 7.0);
        QCOMPARE(odd.cx, -2.0);
    }

    void jsonForm()
    {
        const IntensityMask mask{.id = "ab12cd34", .name = "Stage left \u00e9", .cx = 0.25, .cy = 0.75,
                                 .width = 0.5, .height = 0.125, .rotation = -30.0, .feather = 1.5};
        QCOMPARE(core::json::encode_compact(mask.to_dict()),
                 std::string(R"({"id":"ab12cd34","name":"Stage left \u00e9","cx":0.25,"cy":0.75,"width":0.5,)"
                             R"("height":0.125,"rotation":-30.0,"feather":1.5})"));
        // The feather was written as 1.5 and comes back limited to 1.0. It is put back by hand so
        // that the comparison of whole masks covers the remaining fields.
        IntensityMask back = IntensityMask::from_dict(mask.to_dict());
        QCOMPARE(back.feather, 1.0);
        back.feather = 1.5;
        QCOMPARE(back, mask);

        const std::vector<IntensityMask> list{IntensityMask{.name = "a"}, IntensityMask{.rotation = 12.5, .feather = 0.0},
                                              IntensityMask{.feather = 1.0}};
        const Value form = core::intensity_masks::masks_to_json(list);
        QCOMPARE(form.size(), std::size_t(3));
        QCOMPARE(core::intensity_masks::masks_from_json(form), list);
    }

    void fromDict_data()
    {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        // Only the feather is limited on reading; the last row shows a centre of -4.5 passing
        // through unchanged.
        QTest::newRow("feather below 0") << QByteArray(R"({"feather": -2})") << "feather" << 0.0;
        QTest::newRow("feather above 1") << QByteArray(R"({"feather": 3})") << "feather" << 1.0;
        QTest::newRow("width as text") << QByteArray(R"({"width": "0.2"})") << "width" << 0.2;
        QTest::newRow("integer centre") << QByteArray(R"({"cx": 1})") << "cx" << 1.0;
        QTest::newRow("rotation as a flag") << QByteArray(R"({"rotation": true})") << "rotation" << 1.0;
        QTest::newRow("centre off the frame") << QByteArray(R"({"cy": -4.5})") << "cy" << -4.5;
    }
    void fromDict()
    {
        QFETCH(QByteArray, form);
        QFETCH(QString, field);
        QFETCH(double, value);
        const IntensityMask m = IntensityMask::from_dict(json(form));
        // Going through to_dict lets a row name its field by JSON key, so one slot can check all
        // of them.
        const Value d = m.to_dict();
        QCOMPARE(d[field.toStdString()].get<double>(), value);
        QVERIFY(is_new_id(m.id));
    }

    void fromDictTexts()
    {
        const IntensityMask defaults = IntensityMask::from_dict(Value::object());
        QVERIFY(is_new_id(defaults.id));
        QVERIFY(IntensityMask::from_dict(Value::object()).id != defaults.id);
        QCOMPARE(defaults.name, QString());
        QCOMPARE(defaults.width, 0.15);
        QCOMPARE(defaults.feather, 0.3);

        const IntensityMask numbered = IntensityMask::from_dict(json(R"({"id": 42, "name": "Downstage"})"));
        // A numeric id is accepted and turned into its text.
        QCOMPARE(numbered.id, QStringLiteral("42"));
        QCOMPARE(numbered.name, QStringLiteral("Downstage"));
    }

    void fromDictFailures_data()
    {
        QTest::addColumn<Value>("form");
        QTest::newRow("cx a word") << json(R"({"cx": "abc"})");
        QTest::newRow("cx null") << json(R"({"cx": null})");
        QTest::newRow("height a list") << json(R"({"height": [0.1]})");
        QTest::newRow("feather a map") << json(R"({"feather": {}})");
    }
    void fromDictFailures()
    {
        QFETCH(Value, form);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, IntensityMask::from_dict(form));
        // The valid first entry does not rescue the list: an object with an unusable field makes
        // the whole read fail instead of being left out.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, core::intensity_masks::masks_from_json(Value::array({Value::object(), form})));
    }

    void masksFromJson()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, IntensityMask::from_dict(json("[0.5, 0.5]")));
        // Entries that are not objects are skipped, so of these five only {} yields a mask, made
        // of defaults. Contrast this with an object holding a bad field, which throws.
        const auto masks = core::intensity_masks::masks_from_json(json(R"([1, "x", null, [], {}])"));
        QCOMPARE(masks.size(), std::size_t(1));
        QCOMPARE(masks[0].width, 0.15);
        QVERIFY(core::intensity_masks::masks_from_json(Value()).empty());
        QVERIFY(core::intensity_masks::masks_from_json(Value::array()).empty());
        QVERIFY(core::intensity_masks::masks_from_json(Value("")).empty());
        // An object or a text in place of the list is an error, unlike null, which counts as no
        // masks.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, core::intensity_masks::masks_from_json(json(R"({"cx": 0.5})")));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, core::intensity_masks::masks_from_json(Value("masks")));
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstIntensityMasks)
#include "tst_intensity_masks.moc"
