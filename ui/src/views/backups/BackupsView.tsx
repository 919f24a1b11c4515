import { ViewPlaceholder } from '../ViewPlaceholder';

export function BackupsView() {
  return <ViewPlaceholder title="backups" hint="restoreAgentHint" />;
}
