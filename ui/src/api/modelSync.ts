import { modelSyncCommands as c } from './commands';
import { invokeRaw } from './invoke';
import { asObject, finiteOr, text, textList, textOrNull } from './jsonValues';
import type { ModelSyncStatus } from './types';

/** A status reply with every field of the type, whatever the back end left out. */
export function normalizeModelSyncStatus(reply: unknown): ModelSyncStatus {
  const value = asObject(reply);
  return {
    enabled: value.enabled === true,
    pinnedSlots: textList(value.pinnedSlots),
    intervalMinutes: finiteOr(value.intervalMinutes, 15),
    lastChecked: textOrNull(value.lastChecked),
    lastUpdated: textOrNull(value.lastUpdated),
    state: text(value.state),
    message: text(value.message),
    changes: textList(value.changes),
  };
}

// The model sync panel shows its own fixed texts on failure, so these hand rejections back as
// they came instead of prefixing them with the command name.
export const getModelSyncStatus = async () => normalizeModelSyncStatus(await invokeRaw(c.getModelSyncStatus));
export const syncModelsNow = async () => normalizeModelSyncStatus(await invokeRaw(c.syncModelsNow));
export const setModelSyncOptions = async (enabled: boolean, pinnedSlots: string[]) =>
  normalizeModelSyncStatus(await invokeRaw(c.setModelSyncOptions, { options: { enabled, pinnedSlots } }));
