// The serial number of the virtual OpenPGP card that stands for a signing
// environment: the smart-card daemon names its cards with it, and the
// configuration utility checks that the daemon selected the environment it
// asked for.
#pragma once

// An OpenPGP card's application identifier as 32 upper-case hex digits,
// zero-terminated (33 characters): "D27600012401" (the OpenPGP application),
// the version "0304" (3.4, which gpg shows as the card's version), the
// manufacturer "FF4F" (one of the numbers left to makers without a
// registered one; the daemon names itself beside it), and then the first 6
// bytes of the SHA-1 of key_id (null counts as empty): the card's own serial
// number (4 bytes) and 2 more in the reserved field, so that environments
// are told apart by 48 bits.
void DadAraCardSerial(const char *key_id, char serial[33]);

// The manufacturer number inside the serial.
inline constexpr unsigned DADARA_CARD_MANUFACTURER = 0xFF4F;

// The serial number that earlier versions gave the card: "D27600012401" and
// the first 10 bytes of the SHA-1, the first byte raised to at least 2 (gpg
// takes a card below version 2 for one that stores only 1024-bit RSA keys).
// GnuPG's agent keeps the serial of the card with each key it learnt, and
// asks for the card by it.
void DadAraFormerCardSerial(const char *key_id, char serial[33]);
