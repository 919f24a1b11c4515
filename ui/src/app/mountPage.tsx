import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { I18nProvider } from '../i18n';
import { appStore, forgetReadsBeforeDrawing, initTheme, readListsBeforeDrawing } from '../store/appStore';
import { endpointsStore } from '../store/endpointsStore';
import { readHomeFolder } from '../store/homeFolder';
import { App } from './App';
import { followInTray } from './trayLanguage';

// How long the first drawing waits for the start-up's answers: a loading state shorter than this
// would only flash.
const FIRST_DRAWING_WAIT_MS = 150;

/** Draws the page once the start-up's answers are in, or after a short wait. */
export async function mountPage(startupAnswers: Promise<boolean>): Promise<void> {
  const root = document.getElementById('root');
  if (!root) throw new Error('The page has no #root element to mount the application in.');
  initTheme('light');
  // The start-up asked for the session, the addresses and the first view's lists already; the page is
  // drawn once they are in, without the loading state and half-filled views in between.
  const restored = appStore.getState().restoreSession();
  // A failed load settles with the stored or built-in addresses; the home folder, for the paths the
  // page shows, is asked beside it.
  await Promise.all([endpointsStore.getState().load(), readHomeFolder()]);
  const listsIn = await Promise.race([
    Promise.all([restored, startupAnswers]).then(([, listsAsked]) => listsAsked),
    new Promise<boolean>((resolve) => setTimeout(() => resolve(false), FIRST_DRAWING_WAIT_MS)),
  ]);
  // The first view's lists go into the store first, so that the page is drawn once, with them.
  if (listsIn && appStore.getState().session) await readListsBeforeDrawing();
  // Drawn at once, and its effects run before the browser paints: the first frame shows the page as it
  // is, not a frame of loading states.
  const page = createRoot(root);
  flushSync(() =>
    page.render(
      <StrictMode>
        <I18nProvider onLanguageChosen={followInTray}>
          <App />
        </I18nProvider>
      </StrictMode>,
    ),
  );
  forgetReadsBeforeDrawing();
}
