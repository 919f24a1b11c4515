// Shows that the page reaches the program: one call over the bridge.
(function () {
  var status = document.getElementById('status');
  function show(state, text) {
    status.dataset.state = state;
    status.textContent = text;
  }
  var token = window.__VARNEL_TOKEN__;
  var match = /(?:^#|&)token=([0-9a-f]+)/.exec(window.location.hash);
  if (match) {
    token = match[1];
    history.replaceState(null, '', window.location.pathname + window.location.search);
    try { sessionStorage.setItem('varnel-ipc-token', token); } catch (e) { /* a reload then needs the address */ }
  }
  if (!token) {
    try { token = sessionStorage.getItem('varnel-ipc-token'); } catch (e) { token = null; }
  }
  if (!token) {
    show('failed', 'Open this page from the address the program printed.');
    return;
  }
  fetch('/ipc/invoke/app_version', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Varnel-Token': token },
    body: '{}',
  }).then(function (response) {
    return response.json().then(function (body) {
      if (!response.ok) throw new Error(String(body));
      show('ok', 'Connected to VarnelAI ' + body + '.');
    });
  }).catch(function (error) {
    show('failed', 'The program did not answer: ' + error.message);
  });
})();
