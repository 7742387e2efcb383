// A logged-in shell whose every tab has something to draw: the host's recorded replies for each
// screen, tweak lists by category, and the dialogs each tab can open.
import { RECORDS, goldenRecord } from './fake-host.mjs';
import { openPage, waitForView } from './harness.mjs';

const golden = (path) => ({ payload: goldenRecord(path) });
// The home feed's goldens are whole reply envelopes.
const envelope = (path) => {
  const text = goldenRecord(path);
  return { envelope: text, envelopeId: JSON.parse(text).payload.requestId };
};

const PROFILE = { id: '0f8fad5b-d9cb-469f-a165-70867728950e', name: 'Gaming', description: '', color: 'teal',
  snapshot: { 'basic.on': true }, updatedAt: '2026-07-14T10:00:00+00:00' };

export function worldReplies() {
  return {
    getSession: { payload: RECORDS.sessionAccount('[{"id":"n1","title":"New video","body":"Watch it","kind":"video","read":false,' +
      '"createdAt":"2026-03-01T09:00:00Z"}]') },
    getTweaks: {
      byPayload: 'category',
      cases: {
        Basic: golden('tweaks/tweaks_basic.json'),
        Advanced: golden('tweaks/tweaks_advanced.json'),
        NVIDIA: golden('tweaks/tweaks_nvidia.json'),
        Radeon: golden('tweaks/tweaks_radeon.json'),
        Cleanup: golden('tweaks/tweaks_cleanup.json'),
        Mitigations: golden('tweaks/tweaks_mitigations.json'),
        Network: golden('tweaks/tweaks_network.json'),
      },
      otherwise: golden('tweaks/tweaks_empty.json'),
    },
    getChoiceTweakValue: golden('tweaks/choice_value_unset.json'),
    gpuVendors: golden('tweaks/gpu_nvidia.json'),
    getAllToggleStates: golden('tweaks/toggle_states.json'),
    getHomeUpdates: envelope('home/updates.json'),
    getHomeNews: envelope('home/news.json'),
    getHomeVideos: envelope('home/videos.json'),
    getCleanupStats: golden('system/cleanup_stats.json'),
    getDscpState: golden('system/dscp_state.json'),
    getMitigationsState: golden('system/mitigations_state.json'),
    getServicesSectionsState: golden('system/services_state.json'),
    getPrograms: golden('programs/programs_list.json'),
    initializeBios: golden('bios/init_intel.json'),
    nvidiaDriverStatus: golden('nvidia/status_update.json'),
    nvidiaDriverGpuList: golden('nvidia/gpu_list.json'),
    profilesList: { payload: JSON.stringify({ profiles: [PROFILE] }) },
    getNotificationSettings: { payload: '{"youtube":true,"updates":false,"closedApp":false,"prefsAvailable":true}' },
    getStoredCredentials: { payload: RECORDS.storedCredentials(false) },
  };
}

export async function worldPage(browser, replies = {}) {
  const opened = await openPage(browser, { replies: { ...worldReplies(), ...replies } });
  await waitForView(opened.page, 'shell');
  return opened;
}
