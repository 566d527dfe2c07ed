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
// The secrets the caller names (stream keys, passwords, SRT passphrases; empty ones are
// ignored) are found in every form a URL or a library may give them: byte for byte as UTF-8,
// with any of their bytes percent-encoded (%XX in upper or lower case hex, whether or not the
// character needs encoding, so both QUrl's and QUrl::toPercentEncoding()'s forms) or escaped
// as librtmp's URL options are ("\20" for a space), and with a space written as '+'. Such an
// occurrence is masked:
//  1. wherever a secret can stand: in a URL's path after its first segment (the application),
//     its query values and fragment; in the value of a named field ("key=", "streamid=",
//     "passphrase=", "playpath", "app", "tcUrl", "fname", "path", ... followed by '=' or ':',
//     and librtmp's "playpath <name>" / "play <name>" / "publish <name>"); between quotes
//     ('...', "...", `...`, <...>) that hold nothing else;
//  2. anywhere else, unless the secret could be an ordinary word: a secret of 1 to 12
//     letters, written as words are ("test", "Test", "TEST"), is left readable in running text
//     such as "test pattern 640x360". Any other secret is masked where it is not part of a
//     longer word (no letter or digit right before or after it), and, from 6 characters on,
//     even inside a longer word.
// The rule errs on the side of masking: a piece of text that merely looks like a secret's
// place is masked, and a secret that is not a plain word is masked everywhere.
QString redactSecrets(const QString& text, const QStringList& secrets = {});
