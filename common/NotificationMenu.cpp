/*
 * Builds the agreement page address from the service website with trailing slashes trimmed.
 */
#include "common/NotificationMenu.h"

#include "common/ServiceEndpoints.h"

QUrl AgreementPageUrl() {
    QString site = Utf8ToQString(ServiceEndpoints::Website());
    while (site.endsWith('/')) site.chop(1);
    return QUrl::fromUserInput(site + QStringLiteral("/LA/desktop"));
}
