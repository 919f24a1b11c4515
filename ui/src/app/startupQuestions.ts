// What the signed-in overview asks first, asked before React and the views are evaluated: the
// answers come in while the page is built, and the page takes them before it is first drawn. The key
// lists and the clients wait only for the session; none of it waits for the page to be drawn.
import { askEarly, Channel, connectBridgeEvents, isDesktopRuntime } from '../api/bridge';
import { commandNames as c, shellServices } from '../api/commands';
import { isObject } from '../api/jsonValues';

export interface StartupQuestions {
  /** Settles once the session's answer is in and, for a signed-in user, the first view's lists are asked. */
  asked: Promise<void>;
  /** Settles once the session's answer, and a signed-in user's first view lists, are in (or failed), with whether those lists were asked. */
  answered: Promise<boolean>;
}

/** Asks the start-up's questions. */
export function askStartupQuestions(): StartupQuestions {
  if (!isDesktopRuntime()) return { asked: Promise.resolve(), answered: Promise.resolve(false) };
  // The session is asked first: the first view's lists wait for it, and the page for them.
  const session = askEarly(c.restoreSession);
  // The page's calls with channels need the event stream.
  connectBridgeEvents();
  const quietly = () => {};
  askEarly(c.getEndpoints).catch(quietly);
  // The page checks for an update once per load, as soon as it knows the running version, unless
  // the program says this build cannot update itself (a failed answer does not say so).
  const updatable = askEarly(c.applicationUpdateTarget).then(
    (target) => !(isObject(target) && target.supported === false),
    () => true,
  );
  Promise.all([askEarly(shellServices.appVersion), updatable])
    .then(([version, canUpdate]) => {
      if (canUpdate && typeof version === 'string' && version !== '') askEarly(shellServices.updaterCheck).catch(quietly);
    })
    .catch(quietly);
  let listsAsked: () => void = () => {};
  const asked = new Promise<void>((resolve) => (listsAsked = resolve));
  const answered = session
    .then(async (answer) => {
      // The page shows the overview only for what it reads as a session (normalizeSession's test,
      // kept here so that the first script stays without the page's normalisers).
      if (!isObject(answer) || !isObject(answer.user)) return false;
      const lists = Promise.allSettled([
        askEarly(c.syncKeys),
        askEarly(c.listKeyGroups),
        askEarly(c.detectDesktopVersion),
        // Its answer carries the one-time report of an interrupted client write: kept until the page takes it.
        askEarly(c.detectClients, { onClient: new Channel() }, Number.POSITIVE_INFINITY),
      ]);
      listsAsked();
      await lists;
      return true;
    })
    .catch(() => false)
    .finally(listsAsked);
  return { asked, answered };
}
