#pragma once

#include <QString>
#include <QStringList>

// Masks secrets in a text meant for a log line or a message to the user: the user info of
// URLs ("rtmp://user:pass@host" -> "rtmp://***@host"), the values of query parameters that
// carry secrets (passphrase, password, key, streamkey, token, secret, auth) and every
// occurrence of each extra secret the caller names (a stream key, an SRT passphrase).
// Empty extras are ignored. Safe on any thread.
QString redactSecrets(const QString& text, const QStringList& secrets = {});
