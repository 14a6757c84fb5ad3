// OAuth grants: obtaining a grant with a user name and password or with a
// JSON Web Token, renewing the access token with the refresh token,
// verifying and revoking the grant. Every grant obtained or renewed is kept
// in the handle and stored in the handle's own-scope configuration file.
#pragma once

struct DadAraHandle;

// A grant request stores the new grant only while the configuration still
// holds the grant it held when the request was sent; when another program
// stored another grant meanwhile, that one is kept and the new one revoked.
int DadAraOAuthRequestGrant(DadAraHandle *handle, const char *username, const char *password, const char *scope);
int DadAraOAuthRequestGrantJwt(DadAraHandle *handle, const char *scope, const char *jwt);
// Another program may renew the same grant (rotating its refresh token) or
// replace it: a renewal first takes the grant the configuration holds, and
// after a refusal takes the one another program saved meanwhile (renewing
// that once more when it is due too). A renewal that cannot be stored is
// undone: with a rotated refresh token it is revoked, and the stored grant
// can no longer be used; otherwise the stored grant stays usable.
int DadAraOAuthRefreshAccessToken(DadAraHandle *handle);
// Revokes the grant the handle holds (renewing an expired one first); the
// configuration forgets it only where it still holds that grant.
int DadAraOAuthRevokeGrant(DadAraHandle *handle);
int DadAraOAuthVerifyGrant(DadAraHandle *handle);

// What the last grant call on the handle (a grant request, a renewal, also
// one the REST layer made before a request, or a revocation) left at the
// server that the configuration does not record; the newest error says
// what happened and what the user must do.
enum DadAraUnsavedGrant : int {
    DADARA_UNSAVED_NONE = 0,
    // A grant obtained or renewed could not be stored (or another program
    // stored a grant meanwhile); it was revoked at once. The handle holds
    // the grant the configuration holds.
    DADARA_UNSAVED_REVOKED = 1,
    // The same, but revoking it failed too: it stays valid at the server
    // until it expires.
    DADARA_UNSAVED_LIVE = 2,
    // DadAraOAuthRevokeGrant: the server revoked the grant, but the
    // configuration could not be updated and still holds its tokens.
    DADARA_UNSAVED_REVOCATION = 3,
};
int DadAraOAuthUnsavedGrant(DadAraHandle *handle);

// What DadAraOAuthRevokeReplacedGrant did with the grant that the handle's
// last successful grant request (DadAraOAuthRequestGrant or
// DadAraOAuthRequestGrantJwt) replaced in the configuration.
enum DadAraReplacedGrant : int {
    DADARA_REPLACED_NONE = 0,     // the request replaced no grant (or it was dealt with already)
    DADARA_REPLACED_REVOKED = 1,  // the server revoked it
    DADARA_REPLACED_GONE = 2,     // the server no longer accepted it: revoked or expired already
    DADARA_REPLACED_LIVE = 3,     // revoking failed (errors pushed): it stays valid until it expires
};
// A new grant is stored first and the one it replaced revoked afterwards,
// so that a failure in between never leaves the configuration without a
// usable grant.
int DadAraOAuthRevokeReplacedGrant(DadAraHandle *handle);
// 1 when the handle holds an access token (an API key counts as one) and it
// is exactly this text, else 0; the token itself is never handed out.
int DadAraHoldsAccessToken(DadAraHandle *handle, const char *token);
