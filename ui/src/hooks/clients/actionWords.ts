// Tool actions as the user reads them: the action's own word in the page's language, never its id.
import { isDesktopClientId } from '../../api/clients';
import { messageKeyOf, type DictionaryKey, type Translator } from '../../i18n';

interface ActionWords {
  label: DictionaryKey;
  confirm: DictionaryKey;
  done: DictionaryKey;
}

const actions: Readonly<Record<string, ActionWords>> = {
  install: { label: 'install', confirm: 'confirmInstall', done: 'agentInstallComplete' },
  update: { label: 'update', confirm: 'confirmUpdate', done: 'agentUpdateComplete' },
  uninstall: { label: 'uninstall', confirm: 'confirmUninstall', done: 'agentUninstallComplete' },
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

/** Whether the action only opens the client's download page: a desktop client's install or update. */
export function opensDownloadPage(action: string, toolId: string): boolean {
  return isDesktopClientId(toolId) && (action === 'install' || action === 'update');
}

/**
 * The confirmation's button: "Confirm update" for an update, and so on; "Confirm install"
 * otherwise. A desktop client's install or update only opens its download page, and says so.
 */
export function actionConfirmButton(action: string, toolId: string, t: Translator): string {
  if (opensDownloadPage(action, toolId)) return t('openDownloadPage');
  return t(wordsOf(action)?.confirm ?? 'confirmInstall');
}

/**
 * What a finished action says when the program's answer carries no message of its own: "ChatGPT
 * Desktop installed." after a success, "Install ChatGPT Desktop: Something went wrong" otherwise.
 */
export function actionOutcomeText(action: string, name: string, success: boolean, t: Translator): string {
  const words = wordsOf(action);
  if (success && words) return t(words.done, { name });
  const tried = `${actionLabel(action, t)} ${name}`;
  return success ? tried : t('labelledValue', { label: tried, value: t('error') });
}

const downloadHints: ReadonlySet<string> = new Set(['wireClaudeDownloadHint', 'wireCodexDownloadHint']);

/**
 * The plan's line for its confirmation, or null where the page says it itself: a download page's
 * hint, which the confirmation gives once in the page's own words.
 */
export function planLineShown(command: string, action: string, toolId: string): string | null {
  if (command.trim() === '') return null;
  const key = messageKeyOf(command);
  return opensDownloadPage(action, toolId) && key !== null && downloadHints.has(key) ? null : command;
}
