import type { Updater } from '../../hooks/useUpdater';
import { UpdatesCard } from '../updates/UpdatesCard';
import { ViewPlaceholder } from '../ViewPlaceholder';
import { ModelSyncPanel } from './ModelSyncPanel';

export function SettingsView({ updater }: { updater: Updater }) {
  return (
    <ViewPlaceholder title="settings" hint="serverConfigHint">
      <ModelSyncPanel />
      <UpdatesCard updater={updater} />
    </ViewPlaceholder>
  );
}
