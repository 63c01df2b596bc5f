// The sign-in page served by the local sign-in server.
#include "quarvo/skyvault_browser_signin.hpp"

namespace quarvo::skyvault_browser_signin {

// Served at "/" by the sign-in server. The page starts the sign-in widget in popup flow and
// refuses to start when apiKey is missing or holds either marker text. On success it fetches a
// fresh ID token and POSTs {user_id, email, id_token, refresh_token, nonce} as application/json to
// "/callback" from the page's own origin, which satisfies check_sender and check_record. On a 2xx
// reply it closes the window after one second. Otherwise it shows the status and the reply text,
// which is where a 403 refusal message appears.
const std::string HTML_TEMPLATE = R"PAGE(
<!DOCTYPE html>
<html>
<head>
  <meta charset="UTF-8">
  <title>Skyvault Login</title>
  <script src="{sdk_app_url_placeholder}"></script>
  <script src="{sdk_auth_url_placeholder}"></script>
  <script src="{widget_script_url_placeholder}"></script>
  <link type="text/css" rel="stylesheet" href="{widget_style_url_placeholder}" />
  <style>
    body {
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      min-height: 90vh;
      margin: 0;
      background-color: #f7f7f7;
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
    }
    #skyvaultui-auth-container {
      background: #fff;
      padding: 25px 40px;
      border-radius: 8px;
      box-shadow: 0 4px 12px rgba(0, 0, 0, 0.1);
      min-width: 320px;
    }
    #message {
      margin-top: 25px;
      text-align: center;
      font-weight: 500;
      color: #333;
    }
    #error-message {
      margin-top: 20px;
      text-align: center;
      font-weight: bold;
      color: #d9534f;
      background-color: #f2dede;
      border: 1px solid #d9534f;
      padding: 10px;
      border-radius: 4px;
      max-width: 400px;
      word-wrap: break-word;
      display: none;
    }
    .loader {
      border: 4px solid #f3f3f3;
      border-top: 4px solid #3498db;
      border-radius: 50%;
      width: 30px;
      height: 30px;
      animation: spin 1s linear infinite;
      margin: 20px auto;
    }
    @keyframes spin {
      0% { transform: rotate(0deg); }
      100% { transform: rotate(360deg); }
    }
    .skyvaultui-idp-button {
      background-color: #3c4043 !important;
      color: white !important;
    }
    .skyvaultui-idp-text {
      color: white !important;
    }
    .skyvaultui-idp-list > .skyvaultui-list-item:not(:last-child) {
      margin-bottom: 8px;
    }
    .skyvaultui-idp-button:hover {
      background-color: #0000cc !important;
    }
  </style>
</head>
<body>
  <h1>Please Sign In</h1>
  <div id="loader" class="loader"></div>
  <div id="skyvaultui-auth-container"></div>
  <div id="message"></div>
  <div id="error-message"></div>

  <script>
    const skyvaultSettings = {skyvault_settings_placeholder};
    const signinNonce = {signin_nonce_placeholder};
    const loaderElement = document.getElementById('loader');
    const authContainerElement = document.getElementById('skyvaultui-auth-container');
    const messageElement = document.getElementById('message');
    const errorElement = document.getElementById('error-message');

    function displayError(msg) {
      console.error("Auth Error:", msg);
      errorElement.textContent = msg;
      errorElement.style.display = 'block';
      loaderElement.style.display = 'none';
      authContainerElement.style.display = 'none';
    }

    try {
      if (!skyvaultSettings || !skyvaultSettings.apiKey ||
          skyvaultSettings.apiKey.includes("YOUR_API_KEY") ||
          skyvaultSettings.apiKey.includes("TEST_KEY_REPLACE_ME")) {
        throw new Error("Skyvault configuration is missing or incomplete. Check application setup.");
      }

      skyvault.initializeApp(skyvaultSettings);
      console.log("Skyvault App Initialized");

      const uiConfig = {
        signInSuccessUrl: null,
        callbacks: {
          signInSuccessWithAuthResult: function(authResult, redirectUrl) {
            console.log("Sign-in successful:");
            messageElement.textContent = "Login successful! Processing...";
            authContainerElement.style.display = 'none';
            loaderElement.style.display = 'block';

            const user = authResult.user;
            user.getIdToken(true).then(function(idToken) {
              const authData = {
                user_id: user.uid,
                email: user.email,
                id_token: idToken,
                refresh_token: user.refreshToken || null,
                nonce: signinNonce
              };
              fetch('/callback', {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(authData)
              }).then(function(response) {
                loaderElement.style.display = 'none';
                if (response.ok) {
                  console.log("Auth data sent to the application.");
                  messageElement.textContent = "Login successful! You can close this window.";
                  setTimeout(function() { window.close(); }, 1000);
                } else {
                  return response.text().then(function(text) {
                    displayError(`Login OK, but failed to send data to application (Status: ${response.status} ${response.statusText}). Response: ${text}. Please check the console app.`);
                  });
                }
              }).catch(function(error) {
                loaderElement.style.display = 'none';
                displayError(`Login OK, but network error sending data to application: ${error}. Please check the console app.`);
              });
            }).catch(function(error) {
              loaderElement.style.display = 'none';
              displayError(`Error getting ID token: ${error}`);
            });
            return false;
          },
          uiShown: function() {
            loaderElement.style.display = 'none';
            authContainerElement.style.display = 'block';
            console.log("SkyvaultUI shown");
          },
          signInFailure: function(error) {
            const code = error.code;
            const tokenError = error.customData && error.customData._tokenResponse &&
                error.customData._tokenResponse.error;
            if (code === 'skyvaultui/anonymous-upgrade-merge-conflict') {
              displayError("Merge conflict. Please try signing in again.");
            } else if (code === 'skyvaultui/auth-domain-config-required') {
              displayError("Configuration error: authDomain is required.");
            } else if (code === 'skyvaultui/operation-not-allowed' || code === 'auth/operation-not-allowed') {
              displayError("Sign-in method not enabled in Skyvault console.");
            } else if (code === 'auth/popup-closed-by-user') {
              messageElement.textContent = "Sign-in cancelled.";
            } else if (code === 'auth/cancelled-popup-request') {
              // Another popup request replaced this one.
            } else if (code === 'auth/unauthorized-domain') {
              displayError("Domain not authorized. Ensure 'localhost' is in Skyvault Auth authorized domains.");
            } else if (code === 'auth/redirect-uri-mismatch' || tokenError === 'redirect_uri_mismatch') {
              displayError("Redirect URI Mismatch. Check OAuth provider console settings for your Skyvault auth domain (`" + skyvaultSettings.authDomain + "`).");
            } else if (code === 'auth/email-already-in-use') {
              displayError("This email address is already in use by another account.");
            } else if (code === 'auth/weak-password') {
              displayError("The password is too weak.");
            } else {
              displayError(`Sign-in error: ${error.message} (Code: ${error.code})`);
            }
          }
        },
        signInFlow: 'popup',
        signInOptions: [
          skyvault.auth.GithubAuthProvider.PROVIDER_ID,
          skyvault.auth.GoogleAuthProvider.PROVIDER_ID,
          'microsoft.com'
        ],
        credentialHelper: skyvaultui.auth.CredentialHelper.GOOGLE_YOLO
      };

      const ui = new skyvaultui.auth.AuthUI(skyvault.auth());
      if (ui.isPendingRedirect()) {
        ui.start('#skyvaultui-auth-container', uiConfig);
      } else {
        ui.start('#skyvaultui-auth-container', uiConfig);
      }
      console.log("SkyvaultUI Started or already pending");
    } catch (error) {
      displayError(error.message || "An unexpected error occurred during setup.");
    }
  </script>
</body>
</html>
)PAGE";

}  // namespace quarvo::skyvault_browser_signin
