// OAuth grants: obtaining a grant with a user name and password or with a
// JSON Web Token, renewing the access token with the refresh token,
// verifying and revoking the grant. Every grant obtained or renewed is kept
// in the handle and stored in the handle's own-scope configuration file.
#pragma once

struct DadAraHandle;

int DadAraOAuthRequestGrant(DadAraHandle *handle, const char *username, const char *password, const char *scope);
int DadAraOAuthRequestGrantJwt(DadAraHandle *handle, const char *scope, const char *jwt);
int DadAraOAuthRefreshAccessToken(DadAraHandle *handle);
int DadAraOAuthRevokeGrant(DadAraHandle *handle);
int DadAraOAuthVerifyGrant(DadAraHandle *handle);

// After DadAraOAuthRequestGrant or DadAraOAuthRequestGrantJwt failed: 1 when
// the server granted but the grant could not be stored, and it was revoked
// at once; 2 when revoking it failed too (it stays live at the server until
// it expires); 0 otherwise. Either way the handle no longer holds it, and
// the newest error says why it could not be stored.
int DadAraOAuthUnsavedGrant(DadAraHandle *handle);
// 1 when the handle holds an access token (an API key counts as one) and it
// is exactly this text, else 0; the token itself is never handed out.
int DadAraHoldsAccessToken(DadAraHandle *handle, const char *token);
