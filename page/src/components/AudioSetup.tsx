// The audio-driver set-up: the shell's checks, the banners while something is missing, and the
// installer's two dialogs. The state lives in OverlayApp, through useAudioSetup.
import { useEffect, useRef, useState } from 'preact/hooks';
import { currentWindow, errorText, invoke } from '../shell';

const DEVICE_WORDS = ['configured', 'not_configured', 'blackhole_not_loaded'] as const;
type DeviceStatus = (typeof DEVICE_WORDS)[number];
const MIDI_RECHECK_MS = 2000;

export function useAudioSetup() {
  const [loopbackInstalled, setLoopbackInstalled] = useState<boolean | null>(null);
  const [audioDeviceStatus, setAudioDeviceStatus] = useState<DeviceStatus | null>(null);
  const [installing, setInstalling] = useState(false);
  const [waitingForTerminal, setWaitingForTerminal] = useState(false);
  const [installOutput, setInstallOutput] = useState<string | null>(null);
  const [installResultOpen, setInstallResultOpen] = useState(false);
  const [installConfirmOpen, setInstallConfirmOpen] = useState(false);
  const recheckTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Checks may overlap; each answer is applied when it arrives, so the last one wins.
  const checkLoopbackDriver = async () => {
    try {
      const installed = (await invoke('check_blackhole')) === 'installed';
      setLoopbackInstalled(installed);
      if (installed) setWaitingForTerminal(false);
    } catch {
      setLoopbackInstalled(false);
    }
  };

  const checkAudioDevice = async () => {
    try {
      const answer = await invoke('check_midi_device');
      if (DEVICE_WORDS.includes(answer as DeviceStatus)) setAudioDeviceStatus(answer as DeviceStatus);
    } catch {
      setAudioDeviceStatus(null);
    }
  };

  const checkBoth = () => {
    checkLoopbackDriver();
    checkAudioDevice();
  };

  const checkInOrder = async () => {
    await checkLoopbackDriver();
    await checkAudioDevice();
  };

  const installLoopbackDriver = async () => {
    setInstalling(true);
    try {
      await currentWindow.minimize();
      const answer = await invoke('install_blackhole');
      if (answer === 'already_installed') setLoopbackInstalled(true);
      else if (answer === 'terminal_opened') setWaitingForTerminal(true);
    } catch (err) {
      setInstallOutput(errorText(err));
      setInstallResultOpen(true);
    } finally {
      setInstalling(false);
    }
  };

  const openAudioMidiSetup = () => {
    invoke('open_audio_midi_setup').catch(() => {});
    clearTimeout(recheckTimer.current);
    recheckTimer.current = setTimeout(checkAudioDevice, MIDI_RECHECK_MS);
  };

  useEffect(() => {
    checkBoth();
    const unlisten = currentWindow.onFocusChanged((focused) => {
      if (focused) checkBoth();
    });
    return () => {
      unlisten();
      clearTimeout(recheckTimer.current);
    };
  }, []);

  const banners = (
    <>
      {loopbackInstalled === false && !waitingForTerminal && (
        <div class="setup-banner">
          <span>Audio loopback not configured — install BlackHole driver</span>
          <div class="setup-actions">
            <button
              type="button"
              class="setup-btn setup-btn-primary"
              disabled={installing}
              onClick={() => setInstallConfirmOpen(true)}
            >
              Install BlackHole
            </button>
          </div>
        </div>
      )}
      {waitingForTerminal && loopbackInstalled !== true && (
        <div class="setup-banner">
          <span>Complete the installation in the Terminal window, then click Check</span>
          <div class="setup-actions">
            <button
              type="button"
              class="setup-btn setup-btn-primary"
              onClick={() => {
                setWaitingForTerminal(false);
                checkInOrder();
              }}
            >
              Check
            </button>
          </div>
        </div>
      )}
      {loopbackInstalled === true && audioDeviceStatus === 'blackhole_not_loaded' && (
        <div class="setup-banner" style={{ background: '#2d1b0e', borderColor: '#7c4a1e' }}>
          <span style={{ color: '#fdba74' }}>BlackHole driver installed — restart your Mac to activate it</span>
          <div class="setup-actions">
            <button
              type="button"
              class="setup-btn"
              style={{ background: '#4a2e14', borderColor: '#7c4a1e', color: '#fdba74' }}
              onClick={checkAudioDevice}
            >
              I've restarted, check again
            </button>
          </div>
        </div>
      )}
      {loopbackInstalled === true && audioDeviceStatus === 'not_configured' && (
        <div class="setup-banner" style={{ background: '#102530', borderColor: '#1e5a6e' }}>
          <span style={{ color: '#67e8f9' }}>BlackHole ready — configure Multi-Output Device</span>
          <div class="setup-actions">
            <button
              type="button"
              class="setup-btn setup-btn-primary"
              style={{ background: '#1a3d52', borderColor: '#1e5a6e', color: '#67e8f9' }}
              onClick={openAudioMidiSetup}
            >
              Open Audio MIDI Setup
            </button>
            <button type="button" class="setup-btn" onClick={checkAudioDevice}>
              Check
            </button>
          </div>
        </div>
      )}
    </>
  );

  const dialogs = (
    <>
      {installConfirmOpen && (
        <div class="dialog-overlay">
          <div class="dialog-modal" style={{ maxWidth: '420px' }}>
            <h2>Install BlackHole Driver</h2>
            <div class="blackhole-output">
              {'A Terminal window will open to install the BlackHole audio driver.\n\n' +
                '1. The app will minimise so you can see the Terminal.\n' +
                '2. Enter your macOS password when prompted (sudo).\n' +
                '3. Wait for the installation to finish.\n' +
                '4. Close the Terminal, then return here and click Check.\n\n'}
              <strong>A system restart is required after installation.</strong>
            </div>
            <div style={{ display: 'flex', gap: '8px', marginTop: '8px' }}>
              <button
                type="button"
                class="dialog-btn"
                style={{ flex: '1' }}
                onClick={() => {
                  setInstallConfirmOpen(false);
                  installLoopbackDriver();
                }}
              >
                Continue
              </button>
              <button type="button" class="dialog-btn dialog-btn-secondary" onClick={() => setInstallConfirmOpen(false)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
      {installResultOpen && (
        <div class="dialog-overlay">
          <div class="dialog-modal" style={{ maxWidth: '480px' }}>
            <h2>BlackHole Installation</h2>
            <div class="blackhole-output">{installOutput || 'No output.'}</div>
            <div style={{ display: 'flex', gap: '8px', marginTop: '8px' }}>
              <button
                type="button"
                class="dialog-btn"
                style={{ flex: '1' }}
                onClick={() => {
                  setInstallResultOpen(false);
                  checkInOrder();
                }}
              >
                Check installation
              </button>
              <button type="button" class="dialog-btn dialog-btn-secondary" onClick={() => setInstallResultOpen(false)}>
                Close
              </button>
            </div>
          </div>
        </div>
      )}
    </>
  );

  return { banners, dialogs };
}
