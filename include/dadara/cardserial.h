// The serial number of the virtual OpenPGP card that stands for a signing
// environment: the smart-card daemon names its cards with it, and the
// configuration utility checks that the daemon selected the environment it
// asked for.
#pragma once

// "D27600012401" followed by the first 10 bytes of the SHA-1 of key_id (null
// counts as empty) in upper-case hex, zero-terminated (33 characters).
// gpg reads the two characters after the prefix as the card's major version
// and takes a card below version 2 for one that stores only 1024-bit RSA
// keys, so the first byte is raised to at least 2 (00 becomes 02, 01 03).
void DadAraCardSerial(const char *key_id, char serial[33]);
