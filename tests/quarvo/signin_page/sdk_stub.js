// Stand-in for the identity vendor's SDK and sign-in widget. The test server
// puts `stubScenario` and `stubReportUrl` in front of this file. The widget
// shows itself, then plays the scenario: a sign-in failure with the given
// error, or a signed-in user whose ID token arrives or fails. The page's state
// is reported to the test server every 100 ms.
(function () {
  const scenario = window.stubScenario || {};
  let initialized = false;
  function report() {
    const el = (id) => document.getElementById(id);
    if (!el('message')) return;
    const state = {
      message: el('message').textContent,
      error: el('error-message').textContent,
      errorShown: el('error-message').style.display === 'block',
      loaderHidden: el('loader').style.display === 'none',
      initialized: initialized,
    };
    fetch(window.stubReportUrl, {method: 'POST', mode: 'no-cors', body: JSON.stringify(state)}).catch(() => {});
  }
  const auth = function () { return {}; };
  auth.GithubAuthProvider = {PROVIDER_ID: 'github.com'};
  auth.GoogleAuthProvider = {PROVIDER_ID: 'google.com'};
  window.skyvault = {initializeApp: function () { initialized = true; }, auth: auth};
  function AuthUI() {
    this.isPendingRedirect = function () { return false; };
    this.start = function (selector, config) {
      config.callbacks.uiShown();
      setTimeout(function () {
        if (scenario.failure) {
          config.callbacks.signInFailure(scenario.failure);
          return;
        }
        const user = {
          uid: 'u1',
          email: 'a@example.com',
          refreshToken: scenario.refreshToken || '',
          getIdToken: function (force) {
            return scenario.tokenError ? Promise.reject(new Error(scenario.tokenError)) : Promise.resolve('tok-' + force);
          },
        };
        config.callbacks.signInSuccessWithAuthResult({user: user}, null);
      }, 10);
    };
  }
  window.skyvaultui = {auth: {AuthUI: AuthUI, CredentialHelper: {GOOGLE_YOLO: 'googleyolo'}}};
  setInterval(report, 100);
})();
