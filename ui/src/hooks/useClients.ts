// Everything the page does with the desktop clients, for the views that use all of it: detection
// (the list lives in the store and is shared), configuration previews and applies, the key import,
// tool actions and launches, and one failure line over them. Each concern is a hook of its own in
// ./clients; a view that needs only some of them takes those.
import { useCallback } from 'react';
import { useClientDetection } from './clients/useClientDetection';
import { useConfigPreview } from './clients/useConfigPreview';
import { useFailureLine } from './clients/useFailureLine';
import { useKeyImport } from './clients/useKeyImport';
import { useToolActions } from './clients/useToolActions';

export { clientTexts, runningImportStages, type ImportRequest, type ImportRunResult, type ImportStage } from './clients/useKeyImport';
export type { PreviewOptions, PreviewRecord } from './clients/useConfigPreview';

export function useClients() {
  const { error, report, withdraw } = useFailureLine();
  const { clients, detecting, detect, detectWithVersions, detectVersions, detectDesktop } = useClientDetection();
  const { preview, apply: applyPreviews } = useConfigPreview(report);
  const tools = useToolActions({ detect, report, withdraw });
  const { settleLaunchFailure } = tools;
  const apply = useCallback<typeof applyPreviews>(
    async (...args) => {
      const made = await applyPreviews(...args);
      if (made) settleLaunchFailure();
      return made;
    },
    [applyPreviews, settleLaunchFailure],
  );
  const keyImport = useKeyImport({ preview, apply, detect, report });

  return {
    clients,
    loading: detecting,
    error,
    detect,
    detectWithVersions,
    detectVersions,
    detectDesktop,
    preview,
    apply,
    ...keyImport,
    ...tools,
  };
}

export type ClientsHook = ReturnType<typeof useClients>;
