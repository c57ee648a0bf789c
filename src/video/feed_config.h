#pragma once

#include <QString>
#include <utility>

#include "core/value.h"

namespace video {

// The feed preview's configuration record: the transport ("protocol"), the
// mirror flags and one settings map per transport. The record is stored as
// given and read by the rules below; reading never fails.
class VideoFeedConfig {
public:
    struct Ndi {
        QString source_name;
        QString stream_name;
        QString bandwidth;  // lower-cased, "high" when empty
    };
    struct Rtsp {
        QString url;
        bool enabled = true;
    };
    struct Srt {
        QString port;  // "9000" when absent or not set
        QString mode;  // "caller" when absent
        QString host;
        bool enabled = true;
        bool listener() const { return mode == QLatin1String("listener"); }
        QString address() const;
    };
    struct Camera {
        QString name;
        QString device_id;
    };

    VideoFeedConfig() = default;
    // Anything but a map is stored as the empty record.
    explicit VideoFeedConfig(const core::Value& record);

    const core::Value& map() const { return _map; }
    bool is_empty() const { return _map.empty(); }

    // "protocol" in its text form, lower-cased and not trimmed; empty when
    // absent, "none" when null.
    QString active_protocol() const;
    // (horizontal, vertical) from the top-level flags.
    std::pair<bool, bool> mirror_flags() const;

    Ndi ndi() const;
    Rtsp rtsp() const;
    Srt srt() const;
    Camera camera() const;

private:
    const core::Value& sub_map(const char* key) const;

    core::Value _map = core::Value::object();
};

}  // namespace video
