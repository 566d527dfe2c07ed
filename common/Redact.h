#pragma once

#include <QString>
#include <QStringList>

// Masks secrets in a text meant for a log line or a message to the user; each masked piece
// becomes "***". Safe on any thread; uses no regular expressions (it also runs on threads that
// the transport libraries own).
//
// Always masked, whatever the caller names:
//  - the user info of URLs ("rtmp://user:pass@host" -> "rtmp://***@host");
//  - the values of query parameters that carry secrets (passphrase, password, passwd, pass,
//    pwd, key, streamkey, stream_key, token, secret, auth) after '?', '&' or ';'.
//
// The secrets the caller names (stream keys, passwords, SRT passphrases, user names; empty ones
// are ignored) are found in every form a URL, a library or a server may give them: byte for
// byte as UTF-8, with ASCII letters in either case (a server may quote a key in capitals), with
// any of their bytes percent-encoded (%XX in upper or lower case hex, whether or not the
// character needs encoding, so both QUrl's and QUrl::toPercentEncoding()'s forms) or escaped as
// librtmp's URL options are ("\20" for a space), and with a space written as '+'. Such an
// occurrence is masked wherever it stands, whatever the secret looks like: a secret that is an
// ordinary word ("test") masks that word in running text too ("*** pattern"), the price of a
// key that is a word. Only a secret of fewer than 6 characters is taken for a piece of a longer
// word or number ("12" in "1280") and left there, except where a secret can stand: in a URL's
// path after its first segment (the application), its query values and fragment; in the value
// of a named field ("key=", "streamid=", "passphrase=", "playpath", "app", "tcUrl", "fname",
// "path", ... followed by '=' or ':', and librtmp's "playpath <name>" / "play <name>" /
// "publish <name>"); between quotes ('...', "...", `...`, <...>) that hold nothing else.
QString redactSecrets(const QString& text, const QStringList& secrets = {});
