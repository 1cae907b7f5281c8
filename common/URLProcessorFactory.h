#pragma once

// The only maker of HTTP transfer objects; completed by the HTTP layer.
class URLProcessorFactory {
public:
    virtual ~URLProcessorFactory() = default;
};
