// The clients page's commands in a plain browser: detection finds the demonstration clients, a
// preview shows demonstration contents, and whatever would touch the machine is refused with
// the notice the page shows in its place. Answers have the program's own form, so the wrappers
// read them as they read the program's.
import { commandNames as c } from '../api/commands';
import { PreviewRefusal } from '../api/failures';
import { asObject } from '../api/jsonValues';
import type { DictionaryKey } from '../i18n/dictionaries';
import { demoKeys } from './demoAccount';
import type { StandIn } from './standIns';
import { previewActionPlan, previewClient, previewClients, previewConfigPreview, previewLaunchPlan, previewTexts } from './substitutes';

const refused =
  (notice: DictionaryKey): StandIn =>
  () => {
    throw new PreviewRefusal(notice);
  };

const requestOf = (args: Record<string, unknown>) => asObject(args.request);

function versionsReply() {
  return previewClients().map((client) => ({
    clientId: client.id,
    name: client.name,
    installed: client.installed === true,
    path: client.path ?? null,
    current: client.version?.current ?? null,
    latest: client.version?.latest ?? null,
    updateAvailable: client.version?.updateAvailable === true,
  }));
}

function configPreviewReply(request: Record<string, unknown>) {
  const clientId = String(request.clientId ?? '');
  const client = previewClient(clientId);
  const made = previewConfigPreview(clientId, String(request.model ?? ''), client ? [client] : []);
  return {
    id: made.previewId,
    clientId,
    expiresAt: made.expiresAt,
    files: made.files.map((file) => ({
      path: file.path,
      beforeHash: file.exists ? file.beforeHash : null,
      summary: file.changes.join(', '),
      oldContent: file.oldContent ?? null,
      newContent: file.newContent,
    })),
  };
}

function launchPlanReply(toolId: string) {
  const plan = previewLaunchPlan(toolId);
  return { toolId, toolName: plan.toolName, executable: plan.executable, workingDirectory: plan.defaultWorkingDirectory, installed: plan.canLaunch };
}

function actionPlanReply(toolId: string, action: string) {
  const plan = previewActionPlan(toolId, action);
  return { ...plan, commandPreview: plan.command };
}

/**
 * An empty directory in the asked key's own group, so the page finds nothing foreign about it:
 * the key as the demonstration holds it now, made or moved to another group while the page is open.
 */
function directoryReply(args: Record<string, unknown>) {
  const key = demoKeys().find((item) => item.id === args.keyId);
  return { clientId: args.clientId, groupId: key?.groupId ?? 0, models: [], missingClaudeDesktopSlots: [] };
}

export const clientStandIns: Partial<Record<string, StandIn>> = {
  [c.detectClients]: () => ({ clients: previewClients() }),
  [c.detectDesktopVersion]: versionsReply,
  [c.listAgentModels]: directoryReply,
  [c.previewClientConfig]: (args) => configPreviewReply(requestOf(args)),
  [c.applyClientConfigs]: refused(previewTexts.applyBlocked),
  [c.prepareKeyImport]: refused(previewTexts.importBlocked),
  [c.planToolAction]: (args) => actionPlanReply(String(requestOf(args).toolId ?? ''), String(requestOf(args).action ?? '')),
  [c.planToolLaunch]: (args) => launchPlanReply(String(requestOf(args).toolId ?? '')),
  [c.launchTool]: refused(previewTexts.launchBlocked),
  [c.cleanupDuplicateUserInstall]: refused('clientDuplicateBlocked'),
  [c.resetCodexEnvironment]: refused(previewTexts.codexResetBlocked),
};
