// What the page says where an action needs the desktop program: in a plain browser nothing
// reaches this computer.
import type { DictionaryKey } from './dictionaries';

/** The dictionary keys of the texts that the page shows in place of an operation on this computer. */
export const previewTexts = {
  applyBlocked: 'previewApplyBlocked',
  importBlocked: 'previewImportBlocked',
  launchBlocked: 'previewLaunchBlocked',
  overviewNote: 'previewOverviewNote',
  overviewActionBlocked: 'previewOverviewActionBlocked',
  codexResetBlocked: 'previewCodexResetBlocked',
  studioPlaceholder: 'previewStudioPlaceholder',
  usagePlaceholder: 'previewUsagePlaceholder',
  toolActionBlocked: 'previewToolActionBlocked',
} as const satisfies Record<string, DictionaryKey>;
