#include "common/NotificationMenu.h"

QUrl AgreementPageUrl() {
    QString site = QStringLiteral(TALVEX_WEBSITE_URL);
    while (site.endsWith('/')) site.chop(1);
    return QUrl::fromUserInput(site + QStringLiteral("/LA/desktop"));
}
