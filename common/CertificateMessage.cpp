/*
 * Logs the service host as a warning, then shows a warning box on the parent whose title is the
 * product's display name, translated in the "LoginDialog" context.
 */
#include "common/CertificateMessage.h"

#include "common/CloudUtils.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/ServiceEndpoints.h"
#include "common/WidgetUtils.h"

#include <QCoreApplication>

void ShowCertificateFailureMessage(QWidget* parent) {
    LOG_WARNING << "Unable to verify the server certificate for " << ServiceEndpoints::WebsiteHost() << ".";
    widget_utils::ShowWarningBox(
        parent, QCoreApplication::translate("LoginDialog", ProductInfo::GetDisplayName()),
        Utf8ToQString(Language::Translate("Unable to verify the server certificate. Please contact customer support")));
}
