# The flood tests take the host's capture for minutes each and run one at a time: a lock file
# serialises them across test processes. ctest is told as well, so that a test waiting for
# another's turn does not spend its own timeout on the wait. On a busy host a flood, the wait for
# the agent to come back near idle (150 s at most) and the reading of the bundles take more than
# the usual five minutes.
set_tests_properties(
  EndedProcessMemoryEndToEnd.ManyRunsUnderLongDistinctPathsLeaveTheAgentNearIdle
  EndedProcessesOfOthersEndToEnd.AnotherUsersFloodLeavesAProcessEndedBeforeItNamed
  EndedProcessesOfOthersEndToEnd.RunsOfASetUserIdProgramCountForWhoRanThem
  PROPERTIES RESOURCE_LOCK host-flood TIMEOUT 600)

# The kill test starts the agent four times and waits each time for its capture to open, which on
# a host whose every core is busy takes more than a minute: the usual five minutes would end it on
# those waits alone.
set_tests_properties(
  RecordDeliveryEndToEnd.KillDuringAStormLosesNothingReadTwoSecondsBefore
  PROPERTIES TIMEOUT 900)

# The churn tests make hundreds of FUSE mounts before their runs, each a set-user-ID program's run
# that the agent's capture sees; on a busy host that alone was seen past five minutes. They skip
# when the mounts take longer than five, and have the time of their runs and stop beyond that.
set_tests_properties(
  HashCacheEndToEnd.RootsOwnProgramsKeepTheirDigestsWhileAUserChurnsTheMountTable
  HashCacheEndToEnd.RootsOwnProgramsKeepTheirDigestsWhileAUserChurnsPastAnOverlayOfManyLayers
  PROPERTIES TIMEOUT 900)

# The sudo line's flood runs 10,000 programs and then waits for the agent to come back near idle:
# on a host loaded past ten times its cores, with other jobs starting processes as fast as they go,
# it was seen to take 15 minutes whole.
set_tests_properties(
  EndedProcessesOfOthersEndToEnd.AnotherUsersFloodLeavesAProcessEndedBeforeItNamed
  PROPERTIES TIMEOUT 1200)
