// Tool actions as the user reads them: the action's own word in the page's language, never its id.
import type { DictionaryKey, Translator } from '../../i18n';

interface ActionWords {
  label: DictionaryKey;
  confirm: DictionaryKey;
}

const actions: Readonly<Record<string, ActionWords>> = {
  install: { label: 'install', confirm: 'confirmInstall' },
  update: { label: 'update', confirm: 'confirmUpdate' },
  uninstall: { label: 'uninstall', confirm: 'confirmUninstall' },
};

function wordsOf(action: string): ActionWords | undefined {
  return Object.prototype.hasOwnProperty.call(actions, action) ? actions[action] : undefined;
}

/** "Install", "Update", "Uninstall"; an action the page does not know is shown as it came. */
export function actionLabel(action: string, t: Translator): string {
  const words = wordsOf(action);
  return words ? t(words.label) : action;
}

/** The confirmation's question: "Install ChatGPT Desktop?" */
export function actionConfirmTitle(action: string, name: string, t: Translator): string {
  return t('toolActionConfirm', { action: actionLabel(action, t), name });
}

/** The confirmation's button: "Confirm update" for an update, and so on; "Confirm install" otherwise. */
export function actionConfirmButton(action: string, t: Translator): string {
  return t(wordsOf(action)?.confirm ?? 'confirmInstall');
}
