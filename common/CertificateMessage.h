#pragma once

class QWidget;

// Tells the user, in a modal warning box on the parent, that the service's certificate could not
// be verified. The text is the translated table text; the host it concerns goes to the log only,
// since a text with the host in it could never match its translation.
void ShowCertificateFailureMessage(QWidget* parent);
